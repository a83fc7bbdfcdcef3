// Boot of the game code: from the dump's NCCH to a loaded process image in
// guest memory, its memory regions, code digest and hash, and the RomFS.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hle/hle.h"
#include "mods/mods.h"
#include "runtime/dump_internal.h"
#include "runtime/runtime.h"

// The sha256 field describes the dump's code before a code mod touches it. The changed and before
// copies exist only after a mod changed the code; they are malloc'd, owned by this record and
// released by drop_code_copies.
NativeCodeInfo native_code_info;
GameDump* native_game_dump;
uint64_t native_romfs_offset;
uint64_t native_romfs_size;
char native_dump_path[1024];
// The start is the text address, but the end comes from the text region's page count, so the range
// can be longer than the bytes copied in.
uint32_t native_code_start;
uint32_t native_code_end;
uint64_t native_code_hash;
int native_main_priority;

// Boot reaches the kernel, the mod loader and the layered RomFS only through this table, so
// another set of functions can be put in their place.
BootNeighbours boot_neighbours = {kernel_add_region, LoadModExheader, LoadModCode, BuildLayeredFS};

void boot_restore_neighbours() {
  boot_neighbours = {kernel_add_region, LoadModExheader, LoadModCode, BuildLayeredFS};
}

namespace {

struct Release {
  uint64_t program;
  const char* name;
};
// The position in this table is the region number that the lookups below return and that boot
// stores in native_game_region, so reordering the rows renumbers the regions.
constexpr Release kReleases[3] = {
    {0x00040000000A7200ull, "USA"},
    {0x00040000000A7100ull, "Europe"},
    {0x00040000000A7300ull, "Japan"},
};

// Any fixed value would do; save states are written and read with this one.
constexpr uint64_t kCodeHashStart = 0x514d4e4154495645ull;

constexpr uint32_t kPermR = 1, kPermW = 2, kPermX = 4;
constexpr uint32_t kStateCode = 4, kStatePrivate = 5;
// The stack region is laid out downwards from here: a stack of 0x4000 bytes gets base 0x0FFFC000.
constexpr uint64_t kStackTop = 0x10000000;

// Goes through memcpy because the offsets read from headers and code need not be aligned.
uint32_t u32_at(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// Rounds up in 64 bits, so 1 gives 0x1000, 0x1000 stays as it is, and 0xFFFFF001 gives 0x100000000
// instead of wrapping to 0.
uint64_t align_4k(uint64_t v) { return (v + 0xFFF) & ~uint64_t(0xFFF); }

// Base and size are 64-bit so that an oversized page count is still visible to region_fits:
// 0x100000 pages are 2^32 bytes, which would be 0 in 32 bits.
struct Region {
  uint64_t base, size;
  uint32_t perm, state;
};

// A region must end below the top of the 32-bit guest space (a game mod's
// ExHeader may say anything).
bool region_fits(const Region& r) {
  return r.size < (1ull << 32) && r.base + r.size < (1ull << 32);
}

// The region printed here comes from the tenth character of the product code, not from the program
// id: "CTR-P-ABCE" gives USA. Unprintable bytes become '?', and a code shorter than ten characters
// leaves the region as "?".
void print_game_line(const char* path, const uint8_t* ncch, uint16_t remaster, bool changed) {
  char product[17];
  size_t len = 0;
  for (; len < 16 && ncch[0x150 + len]; ++len) {
    uint8_t c = ncch[0x150 + len];
    product[len] = (c >= 0x20 && c <= 0x7E) ? char(c) : '?';
  }
  product[len] = 0;
  const char* region = "?";
  if (len >= 10) {
    switch (product[9]) {
      case 'E':
        region = "USA";
        break;
      case 'P':
        region = "Europe";
        break;
      case 'Z':
        region = "Europe (Z)";
        break;
      case 'J':
        region = "Japan";
        break;
      case 'K':
        region = "Korea";
        break;
      default:
        break;
    }
  }
  const char* name = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  fprintf(stderr,
          "game: %s (%s), program %016llx, remaster version %u, its code %016llx%s, from %s\n",
          len ? product : "?", region, (unsigned long long)dump_get_u64(ncch + 0x118), remaster,
          (unsigned long long)native_code_hash, changed ? " (changed by a game mod)" : "", name);
  char drive[200];
  drive[0] = 0;
  log_describe_drive(path, drive, sizeof drive);
  fprintf(stderr, "game: its file is on %s\n", drive);
}

// Frees both copies and blanks the whole record, digest included, so no stale pointer remains.
// Null copies are fine, since free ignores them.
void drop_code_copies() {
  free(native_code_info.changed);
  free(native_code_info.before);
  native_code_info = NativeCodeInfo{};
}

// One failure path: the dump closes, the code buffer and copies go.
int boot_fail(GameDump* d, uint8_t* code) {
  // The caller must pass the buffer it currently owns, or null once it has been freed, because
  // realloc and the mod step can replace it.
  free(code);
  drop_code_copies();
  dump_close(d);
  return -1;
}

void print_damaged(const char* path) {
  fprintf(stderr, "native: %s is damaged or truncated\n", path);
  if (*dump_last_error()) fprintf(stderr, "dump: %s\n", dump_last_error());
}

}  // namespace

// Returns the index into kReleases, or -1 for an unknown program; the two lookups below accept
// that -1 and answer "?" and 0.
int dump_region_of_program(uint64_t program_id) {
  for (int i = 0; i < 3; ++i) {
    if (kReleases[i].program == program_id) return i;
  }
  return -1;
}

const char* dump_region_name(int region) {
  return region >= 0 && region < 3 ? kReleases[region].name : "?";
}

uint64_t dump_program_of_region(int region) {
  return region >= 0 && region < 3 ? kReleases[region].program : 0;
}

// XOR first, then multiply, as in FNV-1a, wrapping modulo 2^64. The result depends on byte order
// and length, and an empty buffer gives the start value.
uint64_t boot_code_hash(const uint8_t* code, size_t size) {
  uint64_t h = kCodeHashStart;
  for (size_t i = 0; i < size; ++i) {
    h ^= code[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

// Expands the code in place, from the end towards the start. The last word is the growth, and the
// word before it holds the footer length (top byte) and the packed length (low 24 bits), both
// counted from the end. With n = 100, growth 50, packed length 80 and footer 8, reading starts at
// 92, writing at 150, and bytes 0 to 19 stay untouched. On failure *size is unchanged, but the
// buffer may be partly overwritten.
int boot_decompress_code(uint8_t* buf, uint32_t* size, uint32_t cap) {
  uint32_t n = *size;
  if (n < 8 || n > cap) return -1;
  uint32_t footer = u32_at(buf + n - 8);
  uint32_t h = footer >> 24, c = footer & 0xFFFFFF;
  uint32_t e = u32_at(buf + n - 4);
  uint64_t total = uint64_t(n) + e;
  if (h < 8 || h >= c || c > n || total > cap) return -1;
  uint64_t in = n - h, floor = n - c, out = total;
  while (in > floor) {
    // One flag byte governs up to eight items, highest bit first: a clear bit is a literal byte, a
    // set bit a two-byte back reference. The last group may stop early at the floor.
    uint8_t flags = buf[--in];
    for (int bit = 7; bit >= 0 && in > floor; --bit) {
      if (!(flags & (1u << bit))) {
        --in;
        // Writing at or below the input would overwrite bytes not yet read.
        if (out <= in) return -1;
        buf[--out] = buf[in];
        continue;
      }
      if (in - floor < 2) return -1;
      in -= 2;
      // The pair 0x2005 means distance 8 and length 5: the low 12 bits plus 3, and the top 4 bits
      // plus 3.
      uint32_t v = uint32_t(buf[in + 1]) << 8 | buf[in];
      uint32_t dist = (v & 0xFFF) + 3, len = (v >> 12) + 3;
      // The first test keeps the copy above input not yet read; the second keeps its source inside
      // the output already written.
      if (out < in + len || out + dist > total) return -1;
      // Must go byte by byte: when the distance is shorter than the length, the copy reads bytes
      // it has just written, so distance 3 and length 5 repeat a three-byte pattern.
      for (uint32_t k = 0; k < len; ++k) {
        --out;
        buf[out] = buf[out + dist];
      }
    }
  }
  // Both positions must meet at the floor; otherwise the stated growth does not match the data and
  // a gap would remain.
  if (out != in) return -1;
  *size = uint32_t(total);
  return 0;
}

// Returns 0 with the dump left open in native_game_dump, or -1 after printing the reason. Memory
// regions are added before the code is loaded, and the RomFS globals are set before the layered
// RomFS is built from them.
int native_boot_game(const char* path) {
  native_code_info = NativeCodeInfo{};
  // Refusing long paths here means the snprintf into native_dump_path near the end cannot
  // truncate.
  if (strlen(path) >= sizeof native_dump_path) {
    fprintf(stderr, "native: cannot open %s\n", path);
    return -1;
  }
  GameDump* d = dump_open(path);
  if (!d) {
    fprintf(stderr, "native: cannot open %s\n", path);
    return -1;
  }
  uint8_t ncch[512];
  uint64_t ncch_off = 0;
  int decrypted = 0;
  if (dump_find_ncch(d, ncch, &ncch_off, &decrypted) != 0) {
    fprintf(stderr, "native: %s is not a 3DS game dump, or cannot be read\n", path);
    if (*dump_last_error()) fprintf(stderr, "dump: %s\n", dump_last_error());
    return boot_fail(d, nullptr);
  }
  if (!decrypted) {
    fprintf(stderr, "native: the dump is encrypted; decrypt it first\n");
    return boot_fail(d, nullptr);
  }
  if (!(ncch[0x18F] & 0x04)) {
    fprintf(stderr,
            "native: the dump is decrypted, though its NCCH header still says it is encrypted "
            "(its ExHeader matches the header's hash)\n");
  }
  uint64_t program = dump_get_u64(ncch + 0x118);
  int region = dump_region_of_program(program);
  if (region < 0) {
    fprintf(stderr, "native: warning: program %016llx is not Brambleton (USA, revision 1)\n",
            (unsigned long long)program);
  } else {
    native_game_region.store(region);
  }

  uint8_t ex[2048];
  if (dump_read(d, ncch_off + 0x200, ex, sizeof ex) != 0) {
    print_damaged(path);
    return boot_fail(d, nullptr);
  }
  // The digest covers the dump's own code length, whatever a mod's ExHeader says.
  uint32_t text_bytes = u32_at(ex + 0x18);
  // Everything read from ex below this call sees the mod's values, including the region layout,
  // the compression flag and the main thread's priority.
  boot_neighbours.load_mod_exheader(ex, 2048);

  uint16_t remaster;
  memcpy(&remaster, ex + 0x0E, 2);
  uint32_t text_addr = u32_at(ex + 0x10);
  uint32_t stack_size = u32_at(ex + 0x1C);
  uint32_t bss_size = u32_at(ex + 0x3C);
  native_main_priority = ex[0x20F];
  // Text, read-only data, data with BSS, and stack. The BSS is rounded to pages separately: two
  // data pages and 0x1001 bytes of BSS make 0x4000 bytes.
  const Region regions[4] = {
      {text_addr, uint64_t(u32_at(ex + 0x14)) * 4096, kPermR | kPermX, kStateCode},
      {u32_at(ex + 0x20), uint64_t(u32_at(ex + 0x24)) * 4096, kPermR, kStateCode},
      {u32_at(ex + 0x30), uint64_t(u32_at(ex + 0x34)) * 4096 + align_4k(bss_size), kPermR | kPermW,
       kStatePrivate},
      {kStackTop - stack_size, stack_size, kPermR | kPermW, kStatePrivate},
  };
  // The stack needs its own test: with a larger stack_size the base wraps below zero, and base +
  // size wraps back to kStackTop, which region_fits would accept.
  bool layout_ok = stack_size <= kStackTop;
  for (const Region& r : regions) layout_ok = layout_ok && region_fits(r);
  if (!layout_ok) {
    fprintf(stderr, "native: the ExHeader's memory regions do not fit the guest address space\n");
    return boot_fail(d, nullptr);
  }
  for (const Region& r : regions) {
    boot_neighbours.add_region(uint32_t(r.base), uint32_t(r.size), r.perm, r.state);
  }

  uint64_t exefs = ncch_off + uint64_t(u32_at(ncch + 0x1A0)) * 512;
  uint8_t exefs_header[512];
  if (dump_read(d, exefs, exefs_header, sizeof exefs_header) != 0) {
    print_damaged(path);
    return boot_fail(d, nullptr);
  }
  const uint8_t* entry = nullptr;
  for (int i = 0; i < 10 && !entry; ++i) {
    // Comparing all eight bytes, zeros included, rejects longer names that merely begin with
    // .code.
    if (memcmp(exefs_header + 16 * i, ".code\0\0\0", 8) == 0) entry = exefs_header + 16 * i;
  }
  if (!entry) {
    fprintf(stderr, "native: no .code in the ExeFS\n");
    return boot_fail(d, nullptr);
  }
  uint32_t size = u32_at(entry + 12);
  const uint64_t code_at = exefs + 0x200 + u32_at(entry + 8);
  // The buffer grows as needed (decoding, then the BSS a code mod may fill)
  // rather than taking the largest code up front; a size past the dump's end
  // is refused before any of it is taken.
  auto* code = size <= kBootCodeMax && code_at <= dump_size(d) && size <= dump_size(d) - code_at
                   ? static_cast<uint8_t*>(malloc(size ? size : 1))
                   : nullptr;
  if (!code || dump_read(d, code_at, code, size) != 0) {
    print_damaged(path);
    return boot_fail(d, code);
  }
  if (ex[0x0D] & 1) {
    // The final word is how much the code grows, so 100 bytes with a final word of 50 need 150. A
    // size below 4 has no such word, and the decoder then refuses it.
    const uint64_t decoded = size >= 4 ? uint64_t(size) + u32_at(code + size - 4) : size;
    uint8_t* grown = decoded <= kBootCodeMax ? static_cast<uint8_t*>(realloc(code, size_t(decoded ? decoded : 1)))
                                             : nullptr;
    // A failed realloc leaves the old block alive, so code keeps pointing at it for boot_fail to
    // free.
    if (grown) code = grown;
    if (!grown || boot_decompress_code(code, &size, uint32_t(decoded)) != 0) {
      fprintf(stderr, "native: %s is damaged or truncated\n", path);
      return boot_fail(d, code);
    }
  }
  // Taken before the code mod runs, and capped at the dump's own text length, so data following
  // the text does not count.
  sha256_buffer(code, size < text_bytes ? size : text_bytes, native_code_info.sha256);

  // The room a mod may fill: 0x3000 bytes of code and 0x1001 of BSS give 0x5000, capped at
  // kBootCodeMax.
  uint64_t limit = uint64_t(size) + align_4k(bss_size);
  if (limit > kBootCodeMax) limit = kBootCodeMax;
  if (limit > size) {
    // Zeroed by the allocator: a large BSS costs no page until a mod fills it.
    uint8_t* room = static_cast<uint8_t*>(calloc(1, size_t(limit)));
    if (!room) {
      print_damaged(path);
      return boot_fail(d, code);
    }
    memcpy(room, code, size);
    free(code);
    code = room;
  }
  auto* before = static_cast<uint8_t*>(malloc(size ? size : 1));
  if (!before) {
    print_damaged(path);
    return boot_fail(d, code);
  }
  // The copy is made before it is known whether a mod applies, since the call below gets the
  // buffer itself and may change it in place.
  memcpy(before, code, size);
  uint32_t before_size = size;
  int mod = boot_neighbours.load_mod_code(&code, &size, uint32_t(limit));
  // A negative result refuses the boot and zero means no change. A positive one still has to leave
  // a buffer and a size within the limit.
  if (mod < 0 || (mod > 0 && (!code || size > limit))) {
    free(before);
    fprintf(stderr, "native: a game mod's code patch does not fit this game\n");
    return boot_fail(d, code);
  }
  if (mod > 0) {
    native_code_info.changed = static_cast<uint8_t*>(malloc(size ? size : 1));
    if (!native_code_info.changed) {
      free(before);
      print_damaged(path);
      return boot_fail(d, code);
    }
    memcpy(native_code_info.changed, code, size);
    native_code_info.base = text_addr;
    // From here the record owns before, and boot_fail frees it through drop_code_copies; the
    // earlier exits have to free it by hand.
    native_code_info.before = before;
    native_code_info.before_size = before_size;
    native_code_info.changed_size = size;
  } else {
    free(before);
  }

  // Checked again with the final size, because a mod may have made the code longer than the text
  // region checked earlier.
  if (!native_guest_base || uint64_t(text_addr) + size >= (1ull << 32)) {
    fprintf(stderr, "native: the ExHeader's memory regions do not fit the guest address space\n");
    return boot_fail(d, code);
  }
  native_note_code_written(text_addr, size);
  memcpy(guest_ptr(text_addr), code, size);
  native_code_start = text_addr;
  native_code_end = uint32_t(regions[0].base + regions[0].size);
  // Covers the code as loaded, mod changes included, unlike the SHA-256 above.
  native_code_hash = boot_code_hash(code, size);
  free(code);
  code = nullptr;
  fprintf(stderr, "native: .code %u bytes at %08x, main thread priority %d\n", size, text_addr,
          native_main_priority);
  print_game_line(path, ncch, remaster, mod > 0);

  uint64_t romfs = ncch_off + uint64_t(u32_at(ncch + 0x1B0)) * 512;
  uint8_t ivfc[96];
  if (dump_read(d, romfs, ivfc, sizeof ivfc) != 0 || memcmp(ivfc, "IVFC", 4) != 0) {
    fprintf(stderr, "native: no RomFS in the dump\n");
    return boot_fail(d, nullptr);
  }
  uint32_t exponent = u32_at(ivfc + 0x4C);
  uint64_t level3_size = dump_get_u64(ivfc + 0x44);
  uint64_t header = 0x60 + uint64_t(u32_at(ivfc + 0x08));
  // Shifting a 64-bit value by 64 or more is undefined, so such an exponent becomes block 0, which
  // the next test refuses along with sums that would wrap.
  uint64_t block = exponent < 64 ? 1ull << exponent : 0;
  if (block == 0 || header > UINT64_MAX - (block - 1) ||
      ((header + block - 1) & ~(block - 1)) > UINT64_MAX - romfs) {
    fprintf(stderr, "native: %s is damaged or truncated\n", path);
    return boot_fail(d, nullptr);
  }
  // Level 3 starts at the next block boundary after the header: a header end of 0x8060 with
  // exponent 12 gives 0x9000 from the RomFS start.
  const uint64_t level3 = romfs + ((header + block - 1) & ~(block - 1));
  // Every RomFS read of the game would fail later, far from the cause.
  if (level3 > dump_size(d) || level3_size > dump_size(d) - level3) {
    fprintf(stderr, "native: %s is damaged or truncated\n", path);
    return boot_fail(d, nullptr);
  }
  native_romfs_offset = level3;
  native_romfs_size = level3_size;
  snprintf(native_dump_path, sizeof native_dump_path, "%s", path);
  fprintf(stderr, "native: RomFS level 3 at %llx, %llu bytes\n",
          (unsigned long long)native_romfs_offset, (unsigned long long)native_romfs_size);

  // The layered RomFS reads the game's RomFS through this pointer while it
  // builds; closing the dump on a failure clears it again.
  native_game_dump = d;
  if (boot_neighbours.build_layered_fs(path, native_romfs_offset, native_romfs_size) != 0) {
    return boot_fail(d, nullptr);
  }
  return 0;
}
