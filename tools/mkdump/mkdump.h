// Builder of test game dumps: NCSD or bare NCCH images with an ExHeader, an
// ExeFS holding ".code" (plain or backward-LZ compressed) and an IVFC RomFS,
// and the Z3DS compressed form of any image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mkdump {

using Bytes = std::vector<uint8_t>;

struct ExefsFile {
  std::string name;  // at most 8 characters
  Bytes data;
};

struct Recipe {
  Bytes code;                           // ".code" as it is loaded
  bool compress_code = false;           // store it backward-LZ compressed (ExHeader flag bit 0)
  uint32_t footer_len = 8;              // compressed footer length h (8..255)
  std::vector<ExefsFile> exefs_before;  // ExeFS files placed ahead of ".code"
  bool omit_code = false;               // no ".code" entry at all

  uint32_t text_addr = 0x00100000;
  uint32_t text_pages = 0;   // 0: enough for the code
  uint32_t text_bytes = 0;   // ExHeader text size in bytes; 0: the code's size
  uint32_t rodata_addr = 0;  // 0: after the text
  uint32_t rodata_pages = 1;
  uint32_t data_addr = 0;  // 0: after the read-only data
  uint32_t data_pages = 1;
  uint32_t bss_size = 0x1000;
  uint32_t stack_size = 0x4000;
  uint8_t priority = 0x30;
  uint16_t remaster = 0;

  uint64_t program_id = 0x00040000000A7200ull;
  std::string product_code = "CTR-P-AQME";
  bool no_crypto_flag = true;    // NCCH flags byte 7 bit 2
  bool exheader_hash_ok = true;  // store the ExHeader's real SHA-256 in the NCCH header

  Bytes romfs_level3;  // RomFS file data
  uint32_t ivfc_master_hash_size = 0x20;
  uint32_t ivfc_block_exp = 12;
  bool omit_ivfc = false;  // RomFS area without the "IVFC" magic

  bool ncsd = true;                         // NCSD image, else a bare NCCH
  uint32_t ncsd_partition_offset = 0x4000;  // bytes, a multiple of 512
};

// Where the parts landed in the image (file offsets).
struct Layout {
  uint64_t ncch = 0;
  uint64_t exheader = 0;
  uint64_t exefs = 0;
  uint64_t code = 0;  // the stored ".code" bytes
  uint32_t code_stored_size = 0;
  uint64_t romfs = 0;
  uint64_t level3 = 0;
};

// Builds the image; false with a reason (for example code that the backward
// LZ cannot shrink in place).
bool build_dump(const Recipe& recipe, Bytes* out, Layout* layout, std::string* why);

// The 2048-byte ExHeader and access descriptor the image holds.
Bytes build_exheader(const Recipe& recipe);

// Backward LZ of ExeFS code, decodable in place; false when the data cannot
// be compressed that way.
bool lz_encode_backward(const Bytes& data, uint32_t footer_len, Bytes* out);

// Z3DS form of an image: zstd frames of frame_size bytes and a seek table.
Bytes z3ds_wrap(const Bytes& plain, size_t frame_size, bool checksums = false, int level = 3);
// Z3DS form with one frame per given piece (pieces may differ in size or be empty).
Bytes z3ds_wrap_frames(const std::vector<Bytes>& frames, bool checksums = false, int level = 3);

// Deterministic test content: bytes that compress moderately.
Bytes pattern(size_t size, uint32_t seed);

bool write_file(const std::string& path, const Bytes& data);

// Builds the image and writes it to path; false with a reason.
bool write_dump(const Recipe& recipe, const std::string& path, Layout* layout, std::string* why);

}  // namespace mkdump
