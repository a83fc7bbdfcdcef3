/*
 * Converts between the flat input and a dump image, in both directions. Assembly cuts fixed-size
 * headers off the input, then copies each part to the offset an earlier header gives: the NCCH
 * header locates the ExeFS and the RomFS, and the ExeFS header locates the code. The reverse
 * direction builds a recipe's dump and cuts out the same parts in the same order, so the two
 * functions must change together. Headers that the input is too short to fill stay zero.
 */
#include "tests/fuzz/boot_input.h"

#include <cstring>

#include "tests/fuzz/fuzz_support.h"

namespace qmfuzz {
namespace {

constexpr uint64_t kNcsdPartition = 0x4000;
// Parts the headers place further out are left out: the boot then reads zeros
// or runs past the end, which it must refuse as well.
constexpr uint64_t kImageMax = 256 << 10;

uint32_t u32_at(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// Grows the image only when the part reaches past its end; a later part overwrites an earlier one.
// The limit is checked by subtraction, so a huge offset cannot wrap around.
void place(mkdump::Bytes& image, uint64_t at, const uint8_t* part, size_t n) {
  if (n == 0 || at > kImageMax || n > kImageMax - at) return;
  if (image.size() < at + n) image.resize(at + n);
  memcpy(image.data() + at, part, n);
}

}  // namespace

mkdump::Bytes assemble_boot_image(const uint8_t* data, size_t size) {
  ByteReader in(data, size);
  const uint8_t form = in.take<uint8_t>();
  const uint32_t least_size = in.take<uint32_t>();
  uint8_t ncch[512] = {}, exheader[2048] = {}, exefs[512] = {}, ivfc[96] = {};
  size_t got;
  memcpy(ncch, in.bytes(sizeof ncch, &got), got);
  memcpy(exheader, in.bytes(sizeof exheader, &got), got);
  memcpy(exefs, in.bytes(sizeof exefs, &got), got);
  memcpy(ivfc, in.bytes(sizeof ivfc, &got), got);
  size_t code_size;
  const uint8_t* code = in.bytes(in.left(), &code_size);

  mkdump::Bytes image(least_size <= kImageMax ? least_size : 0, 0);
  uint64_t base = 0;
  if (form & kBootNcsd) {
    uint8_t ncsd[512] = {};
    memcpy(ncsd + 0x100, "NCSD", 4);
    const uint32_t units = uint32_t(kNcsdPartition / 512);
    memcpy(ncsd + 0x120, &units, 4);
    place(image, 0, ncsd, sizeof ncsd);
    base = kNcsdPartition;
  }
  place(image, base, ncch, sizeof ncch);
  place(image, base + 0x200, exheader, sizeof exheader);
  // Offsets count 512-byte units: 5 means byte 2560 after the base. Widening first keeps large
  // values from overflowing 32 bits.
  const uint64_t exefs_at = base + uint64_t(u32_at(ncch + 0x1A0)) * 512;
  place(image, exefs_at, exefs, sizeof exefs);
  for (int i = 0; i < 10; ++i) {
    const uint8_t* e = exefs + 16 * i;
    if (memcmp(e, ".code\0\0\0", 8) != 0) continue;
    place(image, exefs_at + 0x200 + u32_at(e + 8), code, code_size);
    break;
  }
  place(image, base + uint64_t(u32_at(ncch + 0x1B0)) * 512, ivfc, sizeof ivfc);
  // Form bits 2-3 select frames of 512, 2048, 8192 or 32768 bytes.
  if (form & kBootZ3ds) image = mkdump::z3ds_wrap(image, size_t(0x200) << (2 * ((form >> 2) & 3)), false, 1);
  return image;
}

mkdump::Bytes boot_input_of(const mkdump::Recipe& recipe, uint8_t form) {
  mkdump::Recipe r = recipe;
  r.ncsd = (form & kBootNcsd) != 0;
  r.ncsd_partition_offset = uint32_t(kNcsdPartition);
  mkdump::Bytes image, input;
  mkdump::Layout at;
  std::string why;
  if (!mkdump::build_dump(r, &image, &at, &why)) fail("fuzz: no seed dump: %s", why.c_str());
  input.push_back(form);
  const uint32_t least_size = uint32_t(image.size());
  input.insert(input.end(), reinterpret_cast<const uint8_t*>(&least_size),
               reinterpret_cast<const uint8_t*>(&least_size) + 4);
  auto take = [&](uint64_t off, size_t n) {
    // Bytes past the image's end become zeros, so the parts that follow keep their fixed places.
    mkdump::Bytes part(n, 0);
    if (off < image.size()) memcpy(part.data(), image.data() + off, std::min<size_t>(n, image.size() - off));
    input.insert(input.end(), part.begin(), part.end());
  };
  take(at.ncch, 512);
  take(at.exheader, 2048);
  take(at.exefs, 512);
  take(at.romfs, 96);
  take(at.code, at.code_stored_size);
  return input;
}

}  // namespace qmfuzz
